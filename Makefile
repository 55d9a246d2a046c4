# Thin driver over CMake: `make` builds, `make test` builds and runs every
# test, `make demo` runs the program against the simulated decade unit,
# `make demo-remote` the same over the network.
BUILD ?= build
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Every build first makes sure the Debian packages it needs are there.
.PHONY: all setup build test demo demo-remote install package sanitize tsan bench fuzz lint clean

all: build

setup:
	@bash tools/install-packages

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The demo keeps a cycle log (appended run after run) and makes its page.
demo: build
	./$(BUILD)/decade-sim --run ./$(BUILD)/807qmk --log $(BUILD)/demo-log.jsonl
	-./$(BUILD)/807qmk-report $(BUILD)/demo-log.jsonl -o $(BUILD)/demo-report.html
	@echo "cycle log: $(BUILD)/demo-log.jsonl  report: $(BUILD)/demo-report.html"

# The same unit behind a device server of its own: RFC 2217 on 127.0.0.1.
demo-remote: build
	./$(BUILD)/decade-sim --rfc2217 0 --run ./$(BUILD)/807qmk

# Figures for speed and memory, one line each: name: median [min..max] unit;
# then the targets, each figure beside its goal and the reference's figure.
bench: build
	@bash tools/install-packages bench
	cmake --build $(BUILD) --target run_benchmarks

# Each fuzz target runs FUZZ_SECONDS from a copy of its seed corpus.
FUZZ_SECONDS ?= 30
fuzz:
	@bash tools/install-packages fuzz
	$(MAKE) build-fuzz/CMakeCache.txt BUILD=build-fuzz \
	  CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++ -DMKQ_FUZZ=ON -DMKQ_SANITIZE=address,undefined -DBUILD_TESTING=OFF"
	cmake --build build-fuzz --target fuzz_targets -j $(JOBS)
	bash tests/fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Checked builds: the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the serial channel's tests under ThreadSanitizer.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DMKQ_SANITIZE=address,undefined"

tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DMKQ_SANITIZE=thread"
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R 'SerialChannel|DecadeLink|WireTrace|CycleLog'

# The house rules: formatting and the static checks (clang-format, clang-tidy).
lint: build
	@bash tools/install-packages lint
	bash tools/lint $(BUILD)

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
