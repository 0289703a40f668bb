"""A worker preload (distributed's --preload) for the command's local
cluster: its worker processes leave Ctrl-C, which a terminal sends to the
whole process group, to the batch, which cancels what has not started and
closes the cluster."""
import signal


def dask_setup(worker):
    signal.signal(signal.SIGINT, signal.SIG_IGN)
