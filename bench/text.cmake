dorlix_bench(bench_text SOURCES text_bench.cpp LINKS dorlix_text)
