#include "host/terminal.h"

#include <unistd.h>

#include "host/scripted_host.h"

// Placeholder until the terminal layer lands: reads the keys from standard
// input and shows nothing.
namespace jw {
std::unique_ptr<ConsoleHost> start_up(Console&, ProcessLife& life, FileTable&, int&) {
    std::string keys;
    char buffer[4096];
    for (ssize_t n; (n = read(0, buffer, sizeof buffer)) > 0;) keys.append(buffer, static_cast<std::size_t>(n));
    for (auto& c : keys) if (c == '\n') c = '\r';
    life.write_output = [](const Text& t) { (void)!write(1, t.data(), t.size()); };
    return std::make_unique<ScriptedHost>(keys);
}
}  // namespace jw
