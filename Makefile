# Thin driver over CMake: `make` builds, `make test` builds and runs every
# test, `make demo` runs the program against the simulated decade unit,
# `make demo-remote` the same over the network, `make demo-plan` a test plan,
# `make demo-bench` a plan on four units at once, `make demo-results` plans
# into a results store and what it answers. The demos build only the
# programs they run (`make programs`), not the tests or the benchmarks.
BUILD ?= build
CMAKE_FLAGS ?=
# Looked for when the build is configured, after the set-up has installed
# ninja, not when make starts.
GENERATOR = $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Every build first makes sure the Debian packages it needs are there.
.PHONY: all setup build programs test demo demo-remote demo-plan demo-bench demo-results install package sanitize tsan bench fuzz lint fresh-check clean

all: build

setup:
	@bash tools/install-packages

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -G "$(GENERATOR)" $(CMAKE_FLAGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The programs alone: a demo wants to start in seconds, not after the whole
# suite has been compiled. A demo that runs fewer of them names its own.
PROGRAMS = 807qmk decade-sim 807qmk-report
programs: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# The demo keeps a cycle log (appended run after run) and makes its page.
demo: programs
	./$(BUILD)/decade-sim --run ./$(BUILD)/807qmk --log $(BUILD)/demo-log.jsonl
	-./$(BUILD)/807qmk-report $(BUILD)/demo-log.jsonl -o $(BUILD)/demo-report.html
	@echo "cycle log: $(BUILD)/demo-log.jsonl  report: $(BUILD)/demo-report.html"

# The same unit behind a device server of its own: RFC 2217 on 127.0.0.1.
demo-remote: PROGRAMS = 807qmk decade-sim
demo-remote: programs
	./$(BUILD)/decade-sim --rfc2217 0 --run ./$(BUILD)/807qmk

# The example test plan against the simulated unit, whose drive has one
# count of play, so that the sweep shows it: a line and a verdict per step,
# then the log, the JUnit file and the page in build/ (made afresh each
# time). Ends with the plan's exit status.
demo-plan: programs
	rm -f $(BUILD)/demo-plan-log.jsonl
	./$(BUILD)/decade-sim --backlash 1 --run ./$(BUILD)/807qmk --plan doc/plans/acceptance.toml \
	  --junit-xml $(BUILD)/demo-plan.xml --log $(BUILD)/demo-plan-log.jsonl --meta unit=decade-sim \
	  --results none; \
	status=$$?; \
	./$(BUILD)/807qmk-report $(BUILD)/demo-plan-log.jsonl -o $(BUILD)/demo-plan-report.html; \
	echo "log: $(BUILD)/demo-plan-log.jsonl  JUnit: $(BUILD)/demo-plan.xml  report: $(BUILD)/demo-plan-report.html"; \
	exit $$status

# A bench of four simulated units, the third five counts off, all running
# doc/plans/bench.toml at once: a line per unit while they run, then the
# table; the log, the JUnit file and the page in build/ (made afresh each
# time). Unit 3 failing is the demo's point, so the bench's status 1 ends
# the demo with 0 and a line that says so; any other status is a fault.
demo-bench: programs
	rm -f $(BUILD)/demo-bench-log.jsonl
	./$(BUILD)/decade-sim --units 4 --unit 3:--offset=5 --run ./$(BUILD)/807qmk --plan doc/plans/bench.toml \
	  --junit-xml $(BUILD)/demo-bench.xml --log $(BUILD)/demo-bench-log.jsonl --meta bay=demo --results none; \
	status=$$?; \
	./$(BUILD)/807qmk-report $(BUILD)/demo-bench-log.jsonl -o $(BUILD)/demo-bench-report.html; \
	echo "log: $(BUILD)/demo-bench-log.jsonl  JUnit: $(BUILD)/demo-bench.xml  report: $(BUILD)/demo-bench-report.html"; \
	case $$status in \
	  1) echo "unit 3 fails on purpose (it is five counts off): the bench's status 1 is this demo's expected end";; \
	  0) echo "unit 3 passed, though it is five counts off: the demo did not show what it is for" >&2; exit 1;; \
	  *) exit $$status;; \
	esac

# Plans on simulated units with a mix of faults (a unit drifting run after
# run, a status fault, a silent unit, a bench of four with one off and one
# silent) into a fresh store, build/demo-results.db; then one unit's history,
# the figures over the store and both pages from it. Its runs get a data
# and a state directory of their own in the build, so it touches nothing of
# the user's. demo-plan and demo-bench store nothing (--results none).
demo-results: PROGRAMS = 807qmk decade-sim 807qmk-report 807qmk-results
demo-results: programs
	bash tools/demo-results $(BUILD)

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
# UndefinedBehaviorSanitizer; under ThreadSanitizer the tests where threads
# meet: the serial channel's, the records' writers', a plan's, the runs of
# several units (the program's and the simulator's), the live page's and
# the results store's writer.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DMKQ_SANITIZE=address,undefined"

tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DMKQ_SANITIZE=thread"
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R 'SeveralUnits|BenchPlan|BenchLines|SerialChannel|DecadeLink|WireTrace|CycleLog|PlanRun|PlanSession|Live|ServedPlan|ResultsWriter|PlanResults'

# The house rules: formatting and the static checks (clang-format, clang-tidy,
# clang's thread-safety analysis), after the proof that the script fails on
# a finding planted in a scratch copy of the tree.
lint: build
	@bash tools/install-packages lint
	bash tools/lint --self-check $(BUILD)
	bash tools/lint $(BUILD)

# The README's set-up on a pristine minimal Debian with only git and make,
# as root and as a plain user (needs root and Debian's archive; CI runs it),
# after the proof on stand-in runs that its clean-up ends what it started.
fresh-check:
	bash tools/fresh-check --self-check
	bash tools/fresh-check

PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)
