dorlix_bench(audio_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_bench.cpp LINKS dorlix_audio)
dorlix_bench(recorder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/recorder_bench.cpp LINKS dorlix_audio)
