#!/bin/sh
# Stands in for velmo-runtime in the supervision tests: records its
# arguments and environment, prints a few lines (one not valid UTF-8), starts
# a child the way the runtime starts its engine, and waits to be stopped.
record=${FAKE_RUNTIME_RECORD:?}
{
  for arg in "$@"; do echo "arg=$arg"; done
  echo "token=${VELMO_TOKEN-unset}"
  echo "home=${VELMO_HOME-unset}"
  echo "engine=${VELMO_LLAMA_SERVER-unset}"
  echo "pgid=$(ps -o pgid= $$ | tr -d ' ')"
} > "$record.tmp"
sleep 600 &
echo "engine_pid=$!" >> "$record.tmp"
mv "$record.tmp" "$record"
echo "ready"
printf 'bad \377 byte\n' >&2
wait
