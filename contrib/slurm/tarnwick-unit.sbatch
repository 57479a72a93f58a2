#!/bin/bash
# One unit of a tarnwick plan per array task: sbatch --array=0-LAST%MAX tarnwick-unit.sbatch PLAN
# (the submit script next to this one works out LAST). A unit that ran to its end before is not
# run again, and one that was killed goes on where it was, so a requeued or repeated task costs
# nothing twice.
#SBATCH --job-name=tarnwick-unit
#SBATCH --requeue
#SBATCH --cpus-per-task=1
#SBATCH --output=tarnwick-unit-%A_%a.out
set -u
plan=${1:?usage: sbatch --array=0-LAST tarnwick-unit.sbatch PLAN}
: "${SLURM_ARRAY_TASK_ID:?run this as a job array (sbatch --array=...)}"
# One reading thread besides the saving one per CPU the task was given beyond the first.
threads=$(( ${SLURM_CPUS_PER_TASK:-1} - 1 ))
exec "${TARNWICK:-tarnwick}" run-unit "$plan" "$SLURM_ARRAY_TASK_ID" --threads "$threads"
