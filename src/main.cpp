// quillovoice: the desktop dictation program.
#include "app/app.hpp"
#include "ipc/dispatcher.hpp"

int main() { quillo::app::run(quillo::ipc::invoke_dispatcher); }
