#include "agent/socket_error.hpp"

#include "core/util.hpp"

#include <boost/asio/error.hpp>

namespace gl::agent {

std::string socket_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::asio::error::get_system_category()) return core::os_error_text(ec.value());
    return ec.message();
}

}  // namespace gl::agent
