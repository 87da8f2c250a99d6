/*
 * Runs the launcher without an adjust callback and returns its code.
 */
#include "app/launcher_main.hpp"

int main(int argc, char** argv) { return gl::app::launcher_main(argc, argv); }
