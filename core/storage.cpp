/*
 * Presents a vector of matrix pointers as a MatrixSequence, read singly or in blocks through an
 * untyped source pointer.
 */
#include "core/storage.hpp"

namespace markovgp {

namespace {
const double* table_entry(const void* source, std::int32_t k)
{
    return (*static_cast<const std::vector<const double*>*>(source))[static_cast<std::size_t>(k)];
}

void table_entries(const void* source, std::int32_t first, std::int32_t count, const double** out)
{
    const auto& table = *static_cast<const std::vector<const double*>*>(source);
    for (std::int32_t i = 0; i < count; ++i) out[i] = table[static_cast<std::size_t>(first + i)];
}
}  // namespace

MatrixSequence table_sequence(const std::vector<const double*>& table)
{
    // Only the table's address is kept, so the vector must outlive the sequence and its copies.
    return MatrixSequence{&table, &table_entry, &table_entries};
}

}  // namespace markovgp
