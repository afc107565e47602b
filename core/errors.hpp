// An error with the last part of the identifier a command reports it under: the argument at
// fault ("theta", "x") or a short kind ("usage", "sizes", "memory"). The command's host layer
// prefixes "markovgp:<command>:", so that callers tell errors apart without reading their text
// (doc/errors.md lists the kinds).
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace markovgp {

class IdentifiedError : public std::runtime_error {
public:
    IdentifiedError(std::string id, const std::string& message)
        : std::runtime_error(message), id_(std::move(id))
    {
    }
    const std::string& id() const noexcept { return id_; }

private:
    std::string id_;
};

}  // namespace markovgp
