#pragma once
// Between the first launcher's side (first.cpp) and claim() (claim.cpp).
#include "instance/instance.hpp"
#include "platform/platform.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace gl::instance::detail {

// A socket error as the system words it ("... (os error N)"), or Asio's text
// for its own errors (end of stream, a line past its limit).
std::string reason_text(const boost::system::error_code& ec);

// <instance folder>/gearloft.lock
fs::path lock_path(const fs::path& dir);

// Makes the first out of a lock just taken: a token, the listener on
// 127.0.0.1 and the record naming both. When either cannot be had, the
// answer still holds the lock and `serve_error` says why.
First start_first(platform::FileLock lock, const fs::path& dir, const std::string& version,
                  std::string& serve_error);

}  // namespace gl::instance::detail
