dorlix_bench(meeting_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_bench.cpp LINKS dorlix_meeting)
# Not a Google Benchmark: the cost of both captures over real time on a sound server.
add_executable(capture_cost ${CMAKE_CURRENT_LIST_DIR}/capture_cost.cpp)
target_link_libraries(capture_cost PRIVATE dorlix_meeting)

# A plain program, not a Google Benchmark: it prints memory over a long simulated meeting.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(session_soak ${CMAKE_CURRENT_LIST_DIR}/session_soak.cpp)
target_link_libraries(session_soak PRIVATE dorlix_meeting PkgConfig::CPP_HTTPLIB)

# `send` of the live connection on a producer thread, against a loopback streaming service.
dorlix_bench(live_send_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_send_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fake_deepgram.cpp ${PROJECT_SOURCE_DIR}/tests/support/fake_deepgram.h
  LINKS dorlix_meeting Qt6::Network Qt6::WebSockets)
target_include_directories(live_send_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)

# A plain program: the pass after a two-hour meeting, its time and peak memory.
add_executable(post_process_soak ${CMAKE_CURRENT_LIST_DIR}/post_process_soak.cpp)
target_link_libraries(post_process_soak PRIVATE dorlix_meeting PkgConfig::CPP_HTTPLIB)
