// Boost.JSON built into the server itself (its header-only form): Debian's Boost has no
// compiled library of it.
#include <boost/json/src.hpp>
