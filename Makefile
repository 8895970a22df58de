# Thin entry points; the work is in scripts/.
.PHONY: setup build run test bench clean

setup:
	scripts/setup-deps

build: setup
	scripts/build release

run: setup
	scripts/build release velmo-runtime velmo-pdf-text
	scripts/run

test: setup
	scripts/test

bench: setup
	scripts/bench

clean:
	rm -rf build build-*
