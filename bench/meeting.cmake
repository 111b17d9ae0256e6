dorlix_bench(meeting_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_bench.cpp LINKS dorlix_meeting)
# Not a Google Benchmark: the cost of both captures over real time on a sound server.
add_executable(capture_cost ${CMAKE_CURRENT_LIST_DIR}/capture_cost.cpp)
target_link_libraries(capture_cost PRIVATE dorlix_meeting)
