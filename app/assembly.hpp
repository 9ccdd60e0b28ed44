// Where the application is put together: the one module that knows every family and registers
// their commands on the command table. Everything below it (the table, the states, the families)
// stays unaware of the others; only the entry and tests of whole command flows include this.
#pragma once

namespace kovra::app {

class Dispatcher;

// Registers every command whose body exists, family by family, always in the same order.
void register_commands(Dispatcher& dispatcher);

}  // namespace kovra::app
