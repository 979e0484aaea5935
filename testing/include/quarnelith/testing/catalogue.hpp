// The rules every error catalogue keeps, for the tests of each module that has one.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "quarnelith/error.hpp"

namespace quarnelith::testing {

// What is wrong with these tables taken together, one line a fault: a key twice in one table, a
// code and message twice in any, a code or key that is not snake case, a message that is not one
// sentence, a row of a kind nothing raises, a raiser-named code outside the verification failures.
std::vector<std::string> catalogue_faults(std::initializer_list<std::span<const error::Row>> tables);

}  // namespace quarnelith::testing
