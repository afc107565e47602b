% TEMP  Placeholder command: accepts six arguments and does nothing.
%
%   temp (a1, a2, a3, a4, a5, a6)
%
%   Checks only that it is called with exactly six arguments (of any kind); reads none of
%   them, returns no output and prints nothing. Any other argument count is an error.
%
%   Inputs   six arguments, not read
%   Outputs  none
%
%   Example:
%     temp (1, 2, 3, 4, 5, 6)          % returns at once
