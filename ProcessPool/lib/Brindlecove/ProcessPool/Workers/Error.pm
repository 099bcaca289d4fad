package Brindlecove::ProcessPool::Workers::Error;

# What a failed read of map_lines' input or write of its output dies with:
# the operation and its errno, stringifying to "can't OP: TEXT\n" (TEXT
# the errno's, or one given when no system call failed: errno 0).

use strict;
use warnings;

our $VERSION = '1.00';

use overload '""' => sub { $_[0]{message} }, fallback => 1;

sub new {
    my ($class, $op, $errno, $text) = @_;
    $text = do { local $! = $errno; "$!" } unless defined $text;
    return bless { op => $op, errno => 0 + $errno,
                   message => "can't $op: $text\n" }, $class;
}

sub errno   { $_[0]{errno} }
sub op      { $_[0]{op} }
sub message { $_[0]{message} }

1;
