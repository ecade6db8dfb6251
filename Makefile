BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test test-cpp test-python bench bench-peers fuzz fuzz-build clean

all: build

bootstrap:
	bash scripts/bootstrap

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing; that is not a failure here.
test-python:
	@if ls tests/python/test_*.py >/dev/null 2>&1; then python3 -m pytest -q tests/python; fi

test: bootstrap
	$(MAKE) test-cpp
	$(MAKE) test-python

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# veltrane next to DuckDB and Polars (python3 -m pip install duckdb polars
# pyarrow); PEERS_ARGS=--entities=1000 for a quick run.
PYTHON ?= python3
bench-peers:
	$(PYTHON) bench/peers/run.py $(PEERS_ARGS)

# libFuzzer targets under ASan+UBSan, built with Debian's clang. `make fuzz`
# runs each for FUZZ_SECONDS on a working corpus seeded from fuzz/corpus/.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-19
FUZZ_SECONDS ?= 60
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
  -fsanitize-ignorelist=$(CURDIR)/fuzz/ubsan-ignore.txt
fuzz-build:
	bash scripts/bootstrap fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DVELTRANE_BUILD_TESTS=OFF -DVELTRANE_BUILD_BENCH=OFF -DVELTRANE_BUILD_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) bash fuzz/run $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
