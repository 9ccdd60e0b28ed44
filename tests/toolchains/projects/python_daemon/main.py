# Starts a sleeper in a session of its own (setsid), tells its pid and waits for a line of input.
import subprocess

sleeper = subprocess.Popen(["sleep", "600"], start_new_session=True)
print("sleeper", sleeper.pid, flush=True)
input()
