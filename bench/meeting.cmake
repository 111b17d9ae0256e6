dorlix_bench(meeting_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_bench.cpp LINKS dorlix_meeting)
