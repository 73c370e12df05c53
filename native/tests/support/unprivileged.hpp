#pragma once
// Permissions do not bind root, so a test of what an ordinary user may not do
// starts with
//
//   if (lumra::test::rerun_unprivileged()) return;
//
// Under root that runs the one test again in a fresh process of this test binary
// as "nobody" (uid and gid 65534, no groups), which makes its own fixture, and
// fails here unless it passed there; the caller then returns. As any other user it
// returns false and the test goes on in this process.
#include <sys/types.h>

#include <string>
#include <vector>

namespace lumra::test {

bool rerun_unprivileged();

// The program line that runs the program following it as "nobody", a member of
// `groups` alone.
std::vector<std::string> unprivileged_wrapper(const std::vector<gid_t>& groups = {});
// Gives the path (not what a link points to) to "nobody".
void give_to_unprivileged_user(const std::string& path);

}  // namespace lumra::test
