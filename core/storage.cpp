#include "core/storage.hpp"

namespace markovgp {

namespace {
const double* table_entry(const void* source, std::int32_t k)
{
    return (*static_cast<const std::vector<const double*>*>(source))[static_cast<std::size_t>(k)];
}
}  // namespace

MatrixSequence table_sequence(const std::vector<const double*>& table)
{
    return MatrixSequence{&table, &table_entry};
}

}  // namespace markovgp
