# PowerShell completion for zumeter: commands, options, the values some of them take, COM ports
# after --device, file names after --record, --replay, --output, --summary, --plot, --token-file, --config and the MQTT files.
# Load it in your profile:  . C:\path\to\zudrvnet\completion\zumeter.ps1
# Kept in step with 'zumeter --help' by tests/tool_zumeter.cpp.

Register-ArgumentCompleter -Native -CommandName 'zumeter', 'zumeter.exe' -ScriptBlock {
  param($wordToComplete, $commandAst, $cursorPosition)

  $commands = @('find', 'ports', 'read', 'set', 'memory', 'autotest', 'watch', 'log', 'doctor', 'serve', 'scpi')
  $global = @('-h', '--help', '--version', '--simulate', '--signal', '--device', '--port', '--hid', '--trace', '-v', '--verbose', '--json', '--csv', '--record', '--replay')
  $takesValue = @('--signal', '--device', '--port', '--hid', '--record', '--replay', '-w', '--wavelength', '-i', '--interval', '-n', '--count', '--plot', '--every', '--average', '--samples', '--for', '--unit', '--min', '--max', '--max-pp', '--max-drift', '--output', '--summary', '--rotate', '--mqtt', '--mqtt-user', '--mqtt-password-file', '--mqtt-cafile', '--mqtt-cert', '--mqtt-key', '--mqtt-queue', '--listen', '--token-file', '--config', '--plot-time')
  $options = @{
    'find' = @('--all')
    'memory' = @('--all')
    'autotest' = @('-w', '--wavelength', '--new')
    'watch' = @('-i', '--interval', '-n', '--count', '--plot', '--mqtt', '--mqtt-user', '--mqtt-password-file', '--mqtt-cafile', '--mqtt-cert', '--mqtt-key', '--mqtt-queue')
    'log' = @('--every', '--average', '--samples', '--for', '--unit', '--relative', '--min', '--max', '--config', '--wide', '--keep-going', '--max-pp', '--max-drift', '--output', '--rotate', '--summary', '--plot', '--plot-time', '--mqtt', '--mqtt-user', '--mqtt-password-file', '--mqtt-cafile', '--mqtt-cert', '--mqtt-key', '--mqtt-queue')
    'serve' = @('--config', '--listen', '--token-file', '--allow-set', '-i', '--interval', '--mqtt', '--mqtt-user', '--mqtt-password-file', '--mqtt-cafile', '--mqtt-cert', '--mqtt-key', '--mqtt-queue')
    'scpi' = @('--config', '--listen', '--allow-remote')
  }
  $quantities = @('wavelength', 'reference', 'relative', 'hold', 'source', 'return-loss')

  # The words before the one being completed, the program's name first.
  $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |
      ForEach-Object { $_.Extent.Text })
  $prev = if ($words.Count -gt 1) { $words[-1] } else { '' }

  $offer = $null
  $kind = 'ParameterValue'
  switch -CaseSensitive ($prev) {
    '--device' {
      # The COM ports there are; a name of another kind is typed.
      $offer = @(try { [System.IO.Ports.SerialPort]::GetPortNames() } catch { }) | Sort-Object -Unique
    }
    { $_ -in '--record', '--replay', '--output', '--summary', '--plot', '--mqtt-password-file', '--mqtt-cafile', '--mqtt-cert', '--mqtt-key', '--token-file', '--config' } { return }  # file names
    '--port' { $offer = 0..15 | ForEach-Object { "$_" } }
    '--unit' { $offer = @('dBm', 'mW', 'uW', 'nW', 'pW') }
    '--plot-time' { $offer = @('elapsed', 'utc', 'local') }
    { $_ -in $takesValue } { if ($null -eq $offer) { return } }  # a number or ids: nothing to offer
  }

  if ($null -eq $offer) {
    # The command, and the words after it that are not options or their values.
    $command = ''
    $positionals = @()
    for ($i = 1; $i -lt $words.Count; $i++) {
      $word = $words[$i]
      if ($takesValue -ccontains $word) {
        $i++
      } elseif (-not $word.StartsWith('-')) {
        if ($command -eq '') { $command = $word } else { $positionals += $word }
      }
    }
    if ($wordToComplete.StartsWith('-')) {
      $offer = @($options[$command]) + $global | Where-Object { $_ }
      $kind = 'ParameterName'
    } elseif ($command -eq '') {
      $offer = $commands
      $kind = 'Command'
    } elseif ($command -eq 'set' -and $positionals.Count -eq 0) {
      $offer = $quantities
    } elseif ($command -eq 'set' -and $positionals.Count -eq 1) {
      switch ($positionals[0]) {
        'wavelength' { $offer = @('up', 'down') }
        { $_ -in 'relative', 'hold', 'return-loss' } { $offer = @('on', 'off') }
      }
    }
  }
  # Nothing to offer: PowerShell offers file names.
  if ($null -eq $offer) { return }
  $offer | Where-Object { $_.StartsWith($wordToComplete, [System.StringComparison]::OrdinalIgnoreCase) } |
    ForEach-Object { [System.Management.Automation.CompletionResult]::new($_, $_, $kind, $_) }
}
