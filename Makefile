BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build test test-cpp test-python bench bench-peers clean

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

clean:
	rm -rf $(BUILD)
