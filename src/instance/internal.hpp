#pragma once
// Between the first launcher's side (first.cpp) and claim() (claim.cpp).
#include "instance/instance.hpp"
#include "platform/platform.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace gl::instance::detail {

// <instance folder>/gearloft.lock
fs::path lock_path(const fs::path& dir);

// Makes the first out of a lock just taken: a token, the listener on
// 127.0.0.1 and the record naming both. When either cannot be had, the
// answer still holds the lock and `serve_error` says why.
First start_first(platform::FileLock lock, const fs::path& dir, const std::string& version,
                  std::string& serve_error);

}  // namespace gl::instance::detail
