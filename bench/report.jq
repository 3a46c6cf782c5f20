# The benchmark report: reads the "benchmarks" entries of every program's JSON output (one array)
# and prints the table "figure | measured | goal | ok". Each figure is the median over the
# repetitions (--benchmark_repetitions); with more than one, the range follows in brackets.
# A figure whose benchmarks were filtered out is left out. MB are 10^6 bytes (the kernel counts
# resident memory in KiB).

def unit_ms: {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit];
def ms: .real_time * unit_ms;
def cpu_ms: .cpu_time * unit_ms;
def median: sort | if length == 0 then null
  elif length % 2 == 1 then .[(length - 1) / 2]
  else (.[length / 2 - 1] + .[length / 2]) / 2 end;
def fmt(d): . as $x | if $x == null then "-" else ($x * pow(10; d) | round / pow(10; d) | tostring) end;

# The iteration entries of one benchmark, in repetition order.
def runs($all; $name): [$all[] | select((.run_name | split("/")[0]) == $name and .run_type == "iteration")]
  | sort_by(.repetition_index // 0);

# One figure from each repetition of the named benchmarks: f gets an array with one entry of each.
def figure($all; $names; f): [$names[] as $n | runs($all; $n)] as $r
  | if any($r[]; length == 0) then []
    else [range(0; [$r[] | length] | min) as $i | [$r[][$i]] | f] end;

# "median" or "median [min–max]", with d decimals and a unit.
def shown($vals; d; unit): ($vals | median | fmt(d)) + unit
  + (if ($vals | length) > 1 then " [" + ($vals | min | fmt(d)) + "–" + ($vals | max | fmt(d)) + "]"
     else "" end);

def row($what; $vals; d; unit; $goal; ok):
  if ($vals | length) == 0 then empty
  else [$what, shown($vals; d; unit), $goal,
        (if ok == null then "-" elif ($vals | median | ok) then "yes" else "NO" end)] end;

. as $all
| [
    row("executil::Run / bare posix_spawn+waitpid, /bin/true (wall)";
        figure($all; ["BM_Run_BinTrue", "BM_BareSpawn_BinTrue"]; (.[0] | ms) / (.[1] | ms)); 3; "";
        "<= 1.10"; . <= 1.10),
    row("executil::Run / bare posix_spawn+waitpid, bash -c true (wall)";
        figure($all; ["BM_Run_BashCTrue", "BM_BareSpawn_BashCTrue"]; (.[0] | ms) / (.[1] | ms)); 3;
        ""; "<= 1.10"; . <= 1.10),
    row("executil::Run, /bin/true (wall)"; figure($all; ["BM_Run_BinTrue"]; .[0] | ms); 3; " ms";
        "-"; null),
    row("executil::Run answer, command leaving a background holder of its output (wall)";
        figure($all; ["BM_Run_BackgroundHolder"]; .[0] | ms); 0; " ms"; "< 1000 ms"; . < 1000),
    row("Prometheus scrape, eight GPUs: page formatting (CPU)";
        figure($all; ["BM_ScrapeFormat_EightGPUs"]; .[0] | cpu_ms * 1000); 1; " µs"; "-"; null),
    row("Prometheus scrape, eight GPUs: whole request on loopback (wall)";
        figure($all; ["BM_ScrapeLoopback_EightGPUs"]; .[0] | ms * 1000); 0; " µs"; "-"; null),
    row("miner API tick, 2 local miners: agent CPU";
        figure($all; ["BM_MinerAPITick_TwoMiners"]; .[0] | cpu_ms); 2; " ms"; "<= 5 ms"; . <= 5),
    row("miner API first tick (discovery, probing), 2 local miners: agent CPU";
        figure($all; ["BM_MinerAPITick_FirstTick"]; .[0] | cpu_ms); 2; " ms"; "-"; null),
    row("metrics tick on this host (wall)"; figure($all; ["BM_CollectOnThisHost"]; .[0] | ms); 0;
        " ms"; "-"; null),
    row("metrics tick: agent's own CPU"; figure($all; ["BM_CollectOnThisHost"]; .[0].self_cpu_ms);
        1; " ms"; "-"; null),
    row("metrics tick: children's CPU (bash, tools)";
        figure($all; ["BM_CollectOnThisHost"]; .[0].children_cpu_ms); 1; " ms"; "-"; null),
    row("metrics tick CPU (agent + children), this machine's profile: former way";
        figure($all; ["BM_TickOld_MachineProfile"]; .[0].cpu_s_per_tick); 3; " s"; "-"; null),
    row("metrics tick CPU (agent + children), this machine's profile: login environment read once";
        figure($all; ["BM_TickNew_MachineProfile"]; .[0].cpu_s_per_tick); 3; " s"; "-"; null),
    row("metrics tick CPU, this machine's profile: new / former";
        figure($all; ["BM_TickNew_MachineProfile", "BM_TickOld_MachineProfile"];
               .[0].cpu_s_per_tick / .[1].cpu_s_per_tick); 3; ""; "<= 0.6"; . <= 0.6),
    row("metrics tick CPU (agent + children), rig-like profile: former way";
        figure($all; ["BM_TickOld_RigProfile"]; .[0].cpu_s_per_tick); 3; " s"; "-"; null),
    row("metrics tick CPU (agent + children), rig-like profile: login environment read once";
        figure($all; ["BM_TickNew_RigProfile"]; .[0].cpu_s_per_tick); 3; " s"; "-"; null),
    row("metrics tick CPU, rig-like profile: new / former";
        figure($all; ["BM_TickNew_RigProfile", "BM_TickOld_RigProfile"];
               .[0].cpu_s_per_tick / .[1].cpu_s_per_tick); 3; ""; "<= 0.3"; . <= 0.3),
    row("metrics tick with a profile that sleeps 2 s: figures missing";
        figure($all; ["BM_TickNew_SlowProfile"]; .[0].figures_missing); 0; ""; "0"; . == 0),
    row("metrics tick with a profile that sleeps 2 s (wall)";
        figure($all; ["BM_TickNew_SlowProfile"]; .[0] | ms); 0; " ms"; "-"; null),
    row("metrics tick: own CPU / children's CPU";
        figure($all; ["BM_CollectOnThisHost"]; .[0] | 100 * .self_cpu_ms / .children_cpu_ms); 2;
        " %"; "<= 2 %"; . <= 2),
    (figure($all; ["BM_TickSoak"]; .[0].ticks) | (median // 0) as $n |
      row("RSS after \($n) ticks (in-process tick loop, Release)";
          figure($all; ["BM_TickSoak"]; .[0].rss_kb_end * 1024 / 1e6); 2; " MB"; "<= 12 MB"; . <= 12),
      row("RSS growth from tick 10 to tick \($n)";
          figure($all; ["BM_TickSoak"]; .[0] | .rss_kb_end - .rss_kb_warm); 0; " kB"; "< 1024 kB";
          . < 1024)),
    (figure($all; ["BM_AgentMemory"]; .[0].ticks) | (median // 0) as $n |
      row("RSS of the Release kolv-agent after \($n) ticks on this host";
          figure($all; ["BM_AgentMemory"]; .[0].agent_rss_kb * 1024 / 1e6); 2; " MB"; "<= 12 MB";
          . <= 12),
      row("peak RSS of the Release kolv-agent";
          figure($all; ["BM_AgentMemory"]; .[0].agent_peak_rss_kb * 1024 / 1e6); 2; " MB"; "-"; null)),
    row("RSS of a bare idle Asio+OpenSSL client (comparison)";
        figure($all; ["BM_AgentMemory"]; .[0].idle_client_rss_kb * 1024 / 1e6); 2; " MB"; "-"; null),
    row("terminal bulk output: agent / bare PTY read";
        figure($all; ["BM_SessionOutput", "BM_BarePtyRead"];
               100 * .[0].bytes_per_second / .[1].bytes_per_second); 1; " %"; ">= 80 %";
        . >= 80),
    row("terminal bulk output through the agent";
        figure($all; ["BM_SessionOutput"]; .[0].bytes_per_second / 1048576); 0; " MiB/s"; "-";
        null),
    row("journalctl run as the reader calls it (this machine's journal)";
        figure($all; ["BM_FeedJournalctl"]; .[0] | ms); 2; " ms"; "-"; null),
    row("400-line journal printed through the same run path";
        figure($all; ["BM_FeedFixture400Lines"]; .[0] | ms); 2; " ms"; "-"; null),
    row("400-line feed: CPU of the agent, bash and cat";
        figure($all; ["BM_FeedFixture400Lines"]; .[0].total_cpu * 1000); 2; " ms"; "-"; null),
    (["BM_ParseXmrigHashrate", "BM_ParseXmrigHashrateNoSpeed", "BM_ParseAlphaHashrates",
      "BM_ParsePearlHashrates"][] as $p |
      row("\($p | ltrimstr("BM_Parse")) over 400 lines / the 400-line feed (CPU)";
          figure($all; [$p, "BM_FeedFixture400Lines"]; 100 * (.[0] | cpu_ms) / (.[1].total_cpu * 1000));
          3; " %"; "<= 1 %"; . <= 1)),
    row("8 AMD cards read from files (wall)";
        figure($all; ["BM_AMDGPUs_EightCardsFromFiles"]; .[0] | ms); 2; " ms"; "-"; null),
    row("  of which the /proc scan for card users (this machine's processes)";
        figure($all; ["BM_DRMClients_ThisMachinesProc"]; .[0] | ms); 2; " ms"; "-"; null),
    row("one nvidia-smi query run, lower bound: bash -lc, tool missing (wall)";
        figure($all; ["BM_NvidiaSmiQueryRun"]; .[0] | ms); 2; " ms"; "-"; null),
    row("8 AMD cards / one nvidia-smi query run (wall)";
        figure($all; ["BM_AMDGPUs_EightCardsFromFiles", "BM_NvidiaSmiQueryRun"];
               100 * (.[0] | ms) / (.[1] | ms)); 1; " %"; "-"; null),
    row("command dispatch and result on loopback (instant runner)";
        figure($all; ["BM_CommandRoundTrip"]; .[0] | ms); 3; " ms"; "<= 0.2 ms"; . <= 0.2),
    row("command round trip: CPU of the session and the test server";
        figure($all; ["BM_CommandRoundTrip"]; .[0] | cpu_ms); 3; " ms"; "-"; null)
  ]
| (["figure", "measured", "goal", "ok"] | join(" | ")),
  (.[] | join(" | "))
