#pragma once
// The text of a failed socket operation, for every Asio socket of the agent
// server, its client and the launcher's handoff listener.
#include <boost/system/error_code.hpp>

#include <string>

namespace gl::agent {

// A socket error as the system words it ("... (os error N)"), or Asio's own
// text for its other errors (end of stream, a line past its limit).
std::string socket_error_text(const boost::system::error_code& ec);

}  // namespace gl::agent
