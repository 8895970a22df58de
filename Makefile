# Thin entry points; the work is in scripts/.
.PHONY: setup build run test bench bundle release-bundle clean

setup:
	scripts/setup-deps

build: setup
	scripts/build release

run: setup
	scripts/run

bundle: setup
	scripts/bundle

# make release-bundle KEY=path/to/minisign.key URL_BASE=https://host/path
release-bundle: setup
	scripts/release-bundle --key "$(KEY)" --url-base "$(URL_BASE)"

test: setup
	scripts/test

bench: setup
	scripts/bench

clean:
	rm -rf build build-*
