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
__END__

=head1 NAME

Brindlecove::ProcessPool::Workers::Error - why map_lines could not read its input or write its output

=head1 SYNOPSIS

    my $ok = eval { $w->map_lines($in, $out); 1 };
    if (!$ok && ref $@ && $@->isa('Brindlecove::ProcessPool::Workers::Error')) {
        warn "map_lines could not ", $@->op, ": errno ", $@->errno, "\n";
    }

=head1 DESCRIPTION

What C<map_lines> of L<Brindlecove::ProcessPool::Workers> dies with when
a read of its input or a write of its output fails.  As a string it is
the message, C<can't OP: REASON> and a newline.

=head1 METHODS

=head2 op

C<read input> or C<write output>.

=head2 errno

The system's error number (compare with L<Errno>'s constants), or 0
when no system call failed (a tied handle's C<PRINT> that returned
false, say).

=head2 message

The message, as the object is as a string.

=head1 AUTHOR

The Brindlecove::ProcessPool developers,
L<https://git.brindlecove.example/processpool>.

=head1 COPYRIGHT AND LICENSE

Copyright 2026 the Brindlecove::ProcessPool developers.

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl 5 itself (L<perlartistic>, L<perlgpl>).

=cut
