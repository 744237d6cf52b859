# jwcolor: the two everyday commands are `make run` and `make test`.
# `make`, `make run` and `make install` build only the program; the tests,
# and with them GoogleTest, come in with `make test` and `make sanitize`.
# Each target first installs the Debian packages it needs and the machine
# lacks (tools/setup.sh, with the lists in tools/packages.txt); SETUP=true
# leaves that out.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
PREFIX     ?= /usr/local
DESTDIR    ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
SETUP      ?= bash tools/setup.sh
ifeq ($(CI),true)
CMAKE_FLAGS += -DJWCOLOR_WERROR=ON
endif

# Quiet by default: cmake's own progress and every error stay visible.
MAKEFLAGS += --no-print-directory
.SILENT:

# Configuring again each time is cheap, and it is what brings CMAKE_FLAGS to
# a build directory that is already configured. Its chatter goes; warnings
# and errors (on stderr) stay.
configure = cmake -S . -B $(1) $(2) $(CMAKE_FLAGS) >/dev/null

# What make install and the package install: the program, and what is made
# from it and beside it (manual pages, completion, copyright, changelog).
INSTALLED = jwcolor jwcolor_share

.PHONY: all build run test sanitize install deb bench fuzz fuzz-short clean

all: build

build:
	$(SETUP) build
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED)

# Build, copy the examples to a fresh build/demo and start jwcolor there.
# The program's own last line (an error report, *Break*) is the run's last
# word: its exit status is not make's failure, so make adds no Error line.
run: build
	rm -rf $(BUILD)/demo
	cp -r examples $(BUILD)/demo
	cd $(BUILD)/demo && { ../jwcolor || true; }

test:
	$(SETUP) test
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release -DJWCOLOR_TESTS=ON)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@# The file tests again on tmpfs (the build tree is usually on a disk file system).
	if [ -d /dev/shm ] && [ -w /dev/shm ]; then \
		cd $(BUILD) && JWCOLOR_TEST_SCRATCH=/dev/shm ctest --output-on-failure -j $(JOBS) --timeout 300 -L files; fi

# The same tests in a separate build with address and undefined-behaviour sanitizers.
sanitize:
	$(SETUP) sanitize
	$(call configure,$(ASAN_BUILD),-DCMAKE_BUILD_TYPE=Debug -DJWCOLOR_SANITIZE=ON -DJWCOLOR_TESTS=ON)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600

# The program, its manual page, the example COLOR.DAT and the bash
# completion, by CMake's install rules.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package of the same files (under /usr), made by CPack in $(BUILD):
# install it with apt-get install ./$(BUILD)/jwcolor_VERSION_ARCH.deb.
deb:
	$(SETUP) deb
	$(call configure,$(BUILD),-DCMAKE_BUILD_TYPE=Release)
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED)
	rm -f $(BUILD)/jwcolor_*.deb
	cd $(BUILD) && cpack -G DEB >/dev/null
	echo "make deb: $$(ls $(BUILD)/jwcolor_*.deb)"

bench:
	$(SETUP) bench
	$(call configure,$(BENCH_BUILD),-DCMAKE_BUILD_TYPE=Release -DJWCOLOR_BENCH=ON)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash bench/run.sh $(BENCH_BUILD)

FUZZ_SECONDS ?= 60
fuzz:
	$(SETUP) fuzz
	bash fuzz/run.sh $(FUZZ_SECONDS)

fuzz-short:
	$(SETUP) fuzz
	bash fuzz/run.sh 20

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) build-fuzz
