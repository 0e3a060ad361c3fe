#!/usr/bin/env bash
# The module may import only what its job needs: the parallel loop's runtime entries,
# libm's cos/sin/sqrtf (never the merged sincos), strncpy, and the nothrow array new/delete of the load hook.
# Anything else is a new dependency inside the host's process (a lock, an allocation,
# output, a thrown exception): review it before adding it here.
set -euo pipefail
module=$1
allowed='^('
allowed+='GOMP_parallel|GOMP_loop_[a-z_]+|omp_get_num_threads|omp_get_thread_num|omp_get_max_threads|omp_get_num_procs|'   # libgomp
allowed+='__kmpc_fork_call|__kmpc_for_static_init_4|__kmpc_for_static_fini|__kmpc_global_thread_num|'  # libomp
allowed+='__kmpc_push_num_threads|__kmpc_serialized_parallel|__kmpc_end_serialized_parallel|'
allowed+='__kmpc_dispatch_init_4|__kmpc_dispatch_next_4|__kmpc_barrier|'
allowed+='cos|sin|sqrtf|strncpy|memset|memcpy|'
allowed+='_ZnamRKSt9nothrow_t|_ZdaPv|_ZdaPvm|_ZSt7nothrow|'
allowed+='__gxx_personality_v0|__cxa_finalize|__gmon_start__|_ITM_[A-Za-z]+|__stack_chk_fail'
allowed+=')$'
imports=$(nm -D --undefined-only "$module" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
unexpected=$(echo "$imports" | grep -Ev "$allowed" || true)
if [ -n "$unexpected" ]; then
  echo "unexpected imports:"
  echo "$unexpected"
  exit 1
fi
echo "imports: $(echo "$imports" | tr '\n' ' ')"
