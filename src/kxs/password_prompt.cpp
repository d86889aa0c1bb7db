#include "kxs/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace kxs {

std::optional<std::string> read_password(const std::string& prompt) {
    if (const char* env = std::getenv("KXS_PASSWORD")) return std::string(env);
    if (!::isatty(STDIN_FILENO)) return std::nullopt;
    // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
    termios old{};
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::fprintf(stderr, "%s", prompt.c_str());
    std::string line;
    std::getline(std::cin, line);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
    return line;
}

}  // namespace kxs
