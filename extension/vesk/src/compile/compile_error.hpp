// The error the compiler raises for a wire AST it refuses; the message is meant for users.
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {
namespace compile {

class CompileError : public std::runtime_error {
public:
	explicit CompileError(const std::string &message) : std::runtime_error(message) {
	}
};

// "vesk: <what> is not supported by the compiler yet"
[[noreturn]] void ThrowNotSupported(const std::string &what);

} // namespace compile
} // namespace vesk
