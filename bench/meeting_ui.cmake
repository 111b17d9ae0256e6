# One pump of the meeting window into long transcripts (offscreen, no display needed).
dorlix_bench(meeting_window_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/meeting_window_bench.cpp LINKS dorlix_meeting_ui)
