# Procedures that the runner calls through OpenOCD's "-c": one command, then wait_be_killed
# (a then-kill run) or wait_file_remove (an until run), then exit.
#
# WAIT_TIMEOUT_MS (milliseconds) limits each wait for the target inside a command.

proc wait_timeout_ms {} {
    return [env WAIT_TIMEOUT_MS 5000]
}

# Resets the chip and leaves it in its boot mode, waiting for an upload: the core is held at
# its reset vector and then released into the boot ROM.
proc reset_with_still_bboot {} {
    init
    reset halt
    wait_halt [wait_timeout_ms]
    resume
}

# Resets the chip so that it starts its resident program.
proc reset_normal_boot {} {
    init
    reset run
}

# The runner kills OpenOCD when it sees this line; the command's work is done by then.
proc wait_be_killed {} {
    echo "waiting to be killed"
    while {1} {
        sleep 1000
    }
}

# Returns once the flag file is gone: the owner of the run removes it to let OpenOCD finish.
proc wait_file_remove {path} {
    echo "waiting for '$path' to be removed"
    while {[file exists $path]} {
        sleep 50
    }
}

# Loading the script prints nothing.
return
