# The two entry points: `make run` and `make test`. Each installs what it
# needs first (scripts/bootstrap), so both work on a fresh Debian machine.
NPROC := $(shell nproc)
QV_WERROR ?= OFF

.PHONY: all bootstrap build test test-asan test-tsan run bench fuzz clean

all: build

bootstrap:
	scripts/bootstrap

build: bootstrap
	cmake --preset default -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset default -j $(NPROC)

test: build
	ctest --preset default -j $(NPROC)

test-asan: bootstrap
	cmake --preset asan -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset asan -j $(NPROC)
	ctest --preset asan -j $(NPROC)

bench: build
	@for b in build/default/bench/bench_*; do echo "== $$b"; $$b; done

fuzz:
	scripts/bootstrap fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(NPROC)
	@echo "fuzz targets are in build/fuzz/fuzz/ (run one with its corpus folder, e.g. build/fuzz/fuzz/fuzz_open_replica fuzz/corpus/open_replica)"

# The concurrency tests (label race) under ThreadSanitizer.
test-tsan: bootstrap
	cmake --preset tsan -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset tsan -j $(NPROC)
	ctest --preset tsan -j $(NPROC)

# The window, on the desktop this is started from (X11 or Wayland).
run: bootstrap
	cmake --preset default -DQV_WERROR=$(QV_WERROR)
	cmake --build --preset default -j $(NPROC) --target vellmoran
	build/default/src/shell/vellmoran

clean:
	rm -rf build
