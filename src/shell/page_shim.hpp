#pragma once
// The page-side half of the bridge, injected before any page script runs.
// window.gearloft.invoke(name, args) answers a promise that resolves with the
// command's JSON result or rejects with its error string; listen(name, fn)
// hears the events native code delivers through window.__glDispatch.
#include <string>
#include <string_view>

namespace gl::shell {

// The whole script for one backend. `transport` is that backend's JavaScript
// expression for a function from the message text ({"cmd", "args"} as JSON)
// to a promise of the answer, rejected when native code answers an error;
// it is evaluated once, as the script starts.
std::string page_shim_script(std::string_view transport);

}  // namespace gl::shell
