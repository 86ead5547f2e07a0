// The kelvo command line: a thin client of the daemon's admin API, plus
// `serve`, which turns the executable into the daemon itself.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"

namespace kelvo::cli {

using Args = std::vector<std::string>;

// Runs the command line; returns the exit status.
int run(const Args& args);

const std::string& usageText();

// The connection to the daemon.
struct Client {
  std::string base;   // "http://" + listen address, no trailing slash
  std::string token;  // the admin token
  net::HttpClient http{std::chrono::seconds(60)};

  // Sends one admin request with the admin token. path is appended to base
  // unchanged (callers escape what they put in it). When body is given it is
  // sent as JSON; when out is given the reply is decoded into it. Throws
  // base::Error with the daemon's own error text, or with the texts for a
  // daemon that cannot be reached or does not answer in time.
  void Do(const std::string& method, const std::string& path, const base::OJson* body = nullptr,
          base::Json* out = nullptr) const;
};

// The daemon's listen address from "daemon.json", or "127.0.0.1:47390".
std::string listenAddr();
// Reads the admin token; throws when the daemon has never run.
Client newClient();
// newClient, or the error line and exit status 1.
Client mustClient();

// Every value of the flag, in order, and the other arguments.
std::pair<std::vector<std::string>, Args> flagValues(const Args& args, const std::string& name);
// The last value of the flag (or def), and the other arguments.
std::pair<std::string, Args> flagValue(const Args& args, const std::string& name, const std::string& def);
// "KEY=VALUE" (or "KEY: VALUE") texts as a map; nullopt for an empty list.
std::optional<std::map<std::string, std::string>> kv(const std::vector<std::string>& list);
// A secret typed at a hidden prompt, or piped in.
std::string readSecretValue(const std::string& label);
// The absolute path of an executable.
std::string lookPath(const std::string& command);

// Terminal helpers (terminal.cpp).
bool stdinIsTerminal();
// Writes the prompt to stderr and reads one line from the terminal on stdin
// with echo off.
std::string readHiddenLine(const std::string& prompt);
// Reads all of stdin.
std::string readAllStdin();

}  // namespace kelvo::cli
