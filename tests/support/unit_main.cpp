// Main of every unit test: the tests run in a network namespace of their own, with only a loopback
// interface, so nothing a unit test starts (searchers, socket pairs) can reach a real network.
#include "privatenet.h"

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Before any thread exists, so the whole process moves.
    if (!privatenet::EnterPrivateNetwork())
        std::fprintf(stderr, "note: could not enter a private network namespace; unit tests run on this "
                             "machine's own network\n");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
