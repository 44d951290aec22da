// Output of a real engine (docker.io 20.10 on Debian 12), recorded once and trimmed to the members
// the client reads and a few it must skip.
#pragma once

namespace yeld::docker::recorded {

// `container inspect -- rec1` of a running container with a label, a stop time-out and a bind.
inline constexpr const char* kInspectRunning = R"json([
    {
        "Id": "8c5aa444e3113d86ef9d8dc05e4346ac0abb117efd5f218167be2920beedea37",
        "Created": "2026-12-29T05:21:29.614200741Z",
        "Path": "/bin/sh",
        "Args": [
            "-c",
            "trap \"exit 0\" TERM; while :; do sleep 1; done"
        ],
        "State": {
            "Status": "running",
            "Running": true,
            "Paused": false,
            "Restarting": false,
            "OOMKilled": false,
            "Dead": false,
            "Pid": 1978,
            "ExitCode": 0,
            "Error": "",
            "StartedAt": "2026-12-29T05:21:30.444668714Z",
            "FinishedAt": "0001-01-01T00:00:00Z"
        },
        "Image": "sha256:ea84b9046d79c47299a16237c02e08c617cdaf4078d43f208d8d8996a6af5d4c",
        "Name": "/rec1",
        "RestartCount": 0,
        "Driver": "vfs",
        "Platform": "linux",
        "HostConfig": {
            "Binds": [
                "/tmp:/host"
            ],
            "NetworkMode": "none",
            "RestartPolicy": {
                "Name": "no",
                "MaximumRetryCount": 0
            },
            "AutoRemove": false
        },
        "Mounts": [
            {
                "Type": "bind",
                "Source": "/tmp",
                "Destination": "/host",
                "Mode": "",
                "RW": true,
                "Propagation": "rslave"
            }
        ],
        "Config": {
            "Hostname": "8c5aa444e311",
            "Env": null,
            "Cmd": [
                "/bin/sh",
                "-c",
                "trap \"exit 0\" TERM; while :; do sleep 1; done"
            ],
            "Image": "yeldtest:1",
            "Labels": {
                "com.example": "x"
            },
            "StopTimeout": 3
        }
    }
])json";

inline constexpr const char* kRunningID =
    "8c5aa444e3113d86ef9d8dc05e4346ac0abb117efd5f218167be2920beedea37";

// `info --format {{json .}}`, trimmed.
inline constexpr const char* kInfo =
    R"json({"ID":"WPJ3:DFDG:FFAA:K23A:SH67:UXKI:OCIV:EPVP:CD4Q:O76M:KBII:I3XU","Containers":1,"Driver":"vfs","OSType":"linux","Architecture":"x86_64","ServerVersion":"20.10.24+dfsg1"})json";

// Standard error of `container inspect -- nosuch` (exit status 1, "[]" on standard output).
inline constexpr const char* kNoSuchContainer = "Error: No such container: nosuch\n";

}  // namespace yeld::docker::recorded
