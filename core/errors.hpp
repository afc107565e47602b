// The errors a command reports to its caller. Each carries the last part of its identifier: the
// argument at fault ("theta", "x") or a short kind ("usage", "sizes", "memory"); the command's
// host layer prefixes "markovgp:<command>:", so that callers tell errors apart without reading
// their text (doc/errors.md lists the kinds).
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
