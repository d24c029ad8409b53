# The namespace helpers of tests/net as a library: the tests link it, and so do the benchmarks
# that run in the test laboratories, also in a tree built without the tests (scripts/bench.sh).
add_library(testnet STATIC ${CMAKE_CURRENT_LIST_DIR}/testnet.cpp ${CMAKE_CURRENT_LIST_DIR}/lanlab.cpp)
target_include_directories(testnet PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(testnet PUBLIC Threads::Threads)
