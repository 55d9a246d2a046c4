# Thin driver over CMake: `make` builds, `make test` builds and runs every
# test, `make demo` runs the program against the simulated decade unit.
BUILD ?= build
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build test tsan bench demo install package clean

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The serial channel's tests, which share state between threads, under
# ThreadSanitizer in a build of their own.
tsan:
	cmake -S . -B $(BUILD)-tsan -G "$(GENERATOR)" -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(BUILD)-tsan -j $(JOBS) --target unit_tests
	TSAN_OPTIONS=halt_on_error=1 $(BUILD)-tsan/tests/unit_tests --gtest_filter='ChannelOn*:SerialChannel.*:OptionText*'

# Every benchmark in turn, one line per figure: name: median [min..max] unit.
bench: build
	@for b in $(BUILD)/bench/*_bench; do $$b || exit 1; done

demo: build
	./$(BUILD)/decade-sim --run ./$(BUILD)/807qmk

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
