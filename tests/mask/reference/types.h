// The vocabulary of the masking engine: data types, spans and detectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::mask::reference {

// Data-type names; placeholders are "{{" + type + "_" + number + "}}".
using Type = std::string;
inline const Type kEmail = "EMAIL";
inline const Type kPhone = "PHONE";
inline const Type kCard = "CARD";
inline const Type kSnils = "SNILS";
inline const Type kInn = "INN";
inline const Type kPassport = "PASSPORT";
inline const Type kPerson = "PERSON";
inline const Type kSecret = "SECRET";

// Span priorities: at one start offset the stronger finding wins.
inline constexpr int kPrioPlaceholder = 100;  // a placeholder already in the text
inline constexpr int kPrioKnown = 11;         // a value the table already knows
inline constexpr int kPrioSecretVendor = 10;
inline constexpr int kPrioSecretKeyword = 9;
inline constexpr int kPrioCard = 8;
inline constexpr int kPrioSnils = 7;
inline constexpr int kPrioPassport = 7;
inline constexpr int kPrioInn = 6;
inline constexpr int kPrioEmail = 5;
inline constexpr int kPrioPhoneRu = 4;
inline constexpr int kPrioPhoneIntl = 3;
inline constexpr int kPrioPerson = 2;

// A half-open byte range of a text.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

// One finding: bytes [Start, End) are a value of Type (empty Type marks a
// protected region that is never replaced).
struct Span {
  std::size_t Start = 0;
  std::size_t End = 0;
  reference::Type Type;  // qualified: g++ rejects a member that reuses its own type's name
  int Priority = 0;
  bool operator==(const Span&) const = default;
};

// The input shared by all detectors of one masking call.
struct Scan {
  std::string_view text;
  // Byte ranges holding at least 10 digits (see digitRegions).
  std::vector<Range> digitRegions;
};

// A detector appends its findings to spans. Detectors are immutable after
// construction and are called from many threads at once.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual void Detect(const Scan& scan, std::vector<Span>& spans) const = 0;
};

}  // namespace kelvo::mask::reference
