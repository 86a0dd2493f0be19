// A host name that fails to resolve without the resolver asking anyone. One label is longer
// than the 63 characters a DNS name allows, so no query can be built: the look-up fails at
// once and nothing leaves the machine, on a networked desktop and on a machine with no
// network whose resolver would otherwise time out.
#pragma once

namespace vantoro::test {

inline constexpr char kUnresolvableHost[] =
    "no-such-server-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.invalid";
static_assert(sizeof kUnresolvableHost - sizeof ".invalid" > 63);

}  // namespace vantoro::test
