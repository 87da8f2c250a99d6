#pragma once
// The launcher's own name: the executable's base name, the name its agent
// server writes into its discovery file, and its key in the coding clients'
// files (each installed tool's key there is this name, "-" and the tool).
namespace gl::core {
inline constexpr const char* kProgramName = "gearloft";
}  // namespace gl::core
