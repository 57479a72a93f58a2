#!/bin/bash
# The report of a plan, once every array task has ended whichever way:
#   sbatch --dependency=afterany:ARRAY_JOB_ID tarnwick-report.sbatch PLAN
# Its output file holds the report; it exits 0 only when every unit completed cleanly, so the
# job's state tells at a glance (COMPLETED or FAILED) whether the archive is done.
#SBATCH --job-name=tarnwick-report
#SBATCH --cpus-per-task=1
#SBATCH --output=tarnwick-report-%j.out
set -u
plan=${1:?usage: sbatch --dependency=afterany:JOB tarnwick-report.sbatch PLAN [--json]}
shift
exec "${TARNWICK:-tarnwick}" report "$plan" "$@"
