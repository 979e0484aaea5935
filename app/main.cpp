// quarnelith-launcher: the desktop program. It takes no options of its own; a second start hands
// over to the running one.
#include "quarnelith/context/context.hpp"
#include "quarnelith/entry/entry.hpp"

int main(int argc, char** argv) {
  return quarnelith::main::run(argc, argv, quarnelith::context::make_application_context);
}
