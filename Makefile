# Two entry points: `make run` builds the programs and shows them at work,
# `make test` builds with sanitizers and runs every test. Both install what is
# missing from Debian's packages first.

PACKAGES := cmake make g++ pkg-config qt6-base-dev libqt6svg6 libgl-dev libgtest-dev googletest \
            mtools dosfstools xvfb xauth x11-apps imagemagick fonts-dejavu-core console-data hyperfine jq
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test

.PHONY: all deps build run test bench clean

all: build

deps:
	@tools/install-deps.sh $(PACKAGES)

build: deps
	cmake -S . -B $(RUN_DIR) -DCMAKE_BUILD_TYPE=Release -DVARLO_TESTS=OFF
	cmake --build $(RUN_DIR) -j $(JOBS)

run: build
	tools/demo.sh $(RUN_DIR)

test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVARLO_SANITIZE=ON -DVARLO_WERROR=ON
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	tools/bench-murbeck.sh $(RUN_DIR)
	QT_QPA_PLATFORM=offscreen $(RUN_DIR)/tools/bench-video/bench-video

clean:
	rm -rf build
