# Thin entry points; the work is in scripts/.
.PHONY: setup build run test bench bundle clean

setup:
	scripts/setup-deps

build: setup
	scripts/build release

run: setup
	scripts/run

bundle: setup
	scripts/bundle

test: setup
	scripts/test

bench: setup
	scripts/bench

clean:
	rm -rf build build-*
