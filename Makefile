# Two entry points: `make run` builds the programs and shows them at work,
# `make test` builds with sanitizers and runs every test, then runs the tests
# of RemoteVarlo's Qt-free parts again under ThreadSanitizer and each fuzz
# target briefly on its seeds and kept inputs. Both install what is missing
# from Debian's packages first: `make run` only what building and running
# need, `make test` the test tools besides. `make package` builds the Debian packages,
# `make check-package` checks them (lintian, hardening-check).

# What building the programs and `make run` need: compiler and libraries,
# mkfs.fat and mtools for the sample floppy, the console's VGA font and its
# fallback, dpkg-buildflags for the release build's hardening flags.
RUN_PACKAGES := cmake make g++ pkg-config qt6-base-dev libqt6svg6 libgl-dev libx11-dev \
                mtools dosfstools fonts-dejavu-core console-data \
                libgensio-dev libssl-dev openssl libboost1.74-dev nlohmann-json3-dev libvterm-dev libtermkey-dev libyaml-cpp-dev libsystemd-dev \
                dpkg-dev
# What the tests add: GoogleTest, a virtual X server and screen tools, the
# real peers the tests talk to (ser2net, sfdisk, sgdisk, Chromium), clang for the
# fuzz build, the packaging checks, and hyperfine and jq for the benchmarks.
TEST_PACKAGES := libgtest-dev googletest xvfb xauth x11-apps imagemagick hyperfine jq ser2net \
                 clang-14 libclang-rt-14-dev python3 fdisk gdisk appstream desktop-file-utils man-db bash-completion \
                 chromium chromium-driver python3-selenium python3-pexpect python3-prometheus-client
# What building and checking the Debian packages needs besides.
PACKAGE_TOOLS := debhelper fakeroot lintian devscripts
# What the benchmarks need besides (ss counts the bytes sent to the web pages).
BENCH_TOOLS := iproute2
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
# GCC 12's ThreadSanitizer cannot place its shadow memory under the wider
# address randomisation of newer kernels; its tests (and their discovery at
# build time) run without randomisation.
NO_ASLR := setarch $(shell uname -m) -R

.PHONY: all deps test-deps build run test bench soak package check-package fuzz fuzz-build clean

all: build

deps:
	@tools/install-deps.sh $(RUN_PACKAGES)

test-deps:
	@tools/install-deps.sh $(RUN_PACKAGES) $(TEST_PACKAGES)

# The release build takes the distribution's flags with every hardening
# feature (PIE, bind now, fortify, stack protector), as the Debian package
# does; CMake reads no CPPFLAGS, so they join the compiler's flags.
BUILDFLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
build: deps
	cmake -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=Release -DVARLO_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCMAKE_CXX_FLAGS="$$($(BUILDFLAGS) CXXFLAGS) $$($(BUILDFLAGS) CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$$($(BUILDFLAGS) LDFLAGS)"
	cmake --build $(RUN_DIR) -j $(JOBS)

run: build
	tools/demo-remotevarlo.sh $(RUN_DIR)

# The sanitizer trees carry line tables only (-g1): enough for the file and
# line of every frame in a sanitizer's report, at a fraction of the compile
# and link time of full debug information.
SANITIZER_DEBUG := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
test: test-deps
	cmake -S . -B $(TEST_DIR) $(SANITIZER_DEBUG) -DVARLO_SANITIZE=ON -DVARLO_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	cmake -S . -B $(TSAN_DIR) $(SANITIZER_DEBUG) -DVARLO_TSAN=ON -DVARLO_WERROR=ON
	$(NO_ASLR) cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && $(NO_ASLR) ctest --output-on-failure -j $(JOBS) --timeout 300
	$(MAKE) fuzz-build
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The libFuzzer targets in a tree of their own (clang), built as fuzzers are
# (-O1, line tables): only the targets and the libraries they link. `make
# fuzz` runs each for FUZZ_SECONDS, keeping its corpus in build/fuzz/corpus/<target>.
fuzz-build: test-deps
	cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARLO_FUZZ=ON -DVARLO_WERROR=ON \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only"
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@for t in $$(ls $(FUZZ_DIR)/tests/fuzz | sed -n 's/^fuzz_//p'); do \
	  FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_CORPUS=$(FUZZ_DIR)/corpus/$$t FUZZ_ARTIFACTS=$(FUZZ_DIR)/artifacts/$$t \
	    tools/fuzz.sh $(FUZZ_DIR) $$t || true; \
	done

bench: build test-deps
	@tools/install-deps.sh $(BENCH_TOOLS)
	tools/bench-murbeck.sh $(RUN_DIR)
	QT_QPA_PLATFORM=offscreen $(RUN_DIR)/tools/bench-video/bench-video
	tools/bench-disk.sh $(RUN_DIR)
	$(RUN_DIR)/tools/bench-session/bench-session --floppy $$(tools/demo.sh $(RUN_DIR) --image-only)
	$(RUN_DIR)/tools/bench-session/bench-session --over tls --floppy $$(tools/demo.sh $(RUN_DIR) --image-only)
	/usr/bin/python3 tools/bench-console.py --remotevarlo $(RUN_DIR)/remotevarlo
	/usr/bin/python3 tools/bench-web.py --remotevarlo $(RUN_DIR)/remotevarlo \
	  --board $(RUN_DIR)/tools/bench-web-board/bench-web-board
	/usr/bin/python3 tools/bench-lab.py --remotevarlo $(RUN_DIR)/remotevarlo \
	  --demoboard $(RUN_DIR)/tools/demoboard/demoboard

# Long soaks on the release build: SOAK_OPS random operations on FAT12, FAT16
# and FAT32 images through murbeck, checked against mtools and fsck.fat after
# every step, and SOAK_OPS floppy exchanges through RemoteVarlo's connection
# over a line that corrupts, drops and delays SOAK_RATE of the bytes each way.
# Op logs go to build/release/soak. SOAK_OPS=200 is a quick check.
SOAK_OPS ?= 10000
SOAK_SEED ?= 1
SOAK_RATE ?= 0.01
soak: build test-deps
	tools/soak.sh $(RUN_DIR) $(SOAK_OPS) $(SOAK_SEED) $(SOAK_RATE)

# The Debian packages (debian/), built by dpkg-buildpackage from a clean copy
# of the tree and left in build/package. `make check-package` runs lintian
# (pedantic and informational tags too) and hardening-check on them (and
# hardening-check on the release build's programs), resolves
# their dependencies and runs the programs from the unpacked packages; it
# is not part of `make test`, whose time it would push past its budget.
package: deps
	@tools/install-deps.sh $(PACKAGE_TOOLS)
	JOBS=$(JOBS) tools/build-package.sh build/package

check-package: package build
	tools/check-package.sh build/package $(RUN_DIR)

clean:
	rm -rf build
