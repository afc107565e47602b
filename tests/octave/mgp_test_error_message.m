function msg = mgp_test_error_message (f)
  % msg = mgp_test_error_message (f)
  %
  % The message of the error the function handle f raises when called, "" where it raises none.
  msg = "";
  try
    f ();
  catch err
    msg = err.message;
  end_try_catch
end
