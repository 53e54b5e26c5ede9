# Entry points; each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all check bench demo clean

all:
	scripts/install-deps
	cmake -S . -B $(BUILD) -DNETTALD_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

check:
	scripts/check

bench: all
	$(BUILD)/bench/flow_table_bench

demo: all
	scripts/demo $(BUILD)/nettald

clean:
	rm -rf $(BUILD)
