// The compiled parts of Asio and Beast, built once for the whole program
// (the library is built with *_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
